<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Update_Dialog</name>
    <message>
        <source>Mendora</source>
        <translation>Mendora</translation>
    </message>
    <message>
        <source>Total</source>
        <translation>总进度</translation>
    </message>
    <message>
        <source>Current</source>
        <translation>当前进度</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>路径</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>清空</translation>
    </message>
    <message>
        <source>Open dir</source>
        <translation>打开目录</translation>
    </message>
    <message>
        <source>The web ini file is wrong, please contact Tarnwick, </source>
        <translation>网络配置文件有误，请联系 Tarnwick：</translation>
    </message>
    <message>
        <source>Unvalid url style! (should be http or https)</source>
        <translation>网址格式无效！（应为 http 或 https）</translation>
    </message>
    <message>
        <source>Download file </source>
        <translation>下载文件 </translation>
    </message>
    <message>
        <source> could not be started.</source>
        <translation> 无法开始下载。</translation>
    </message>
    <message>
        <source>The URL names no file to store: </source>
        <translation>该网址未指明可保存的文件：</translation>
    </message>
    <message>
        <source>Temp dir to get the downloaded files is not existing at: </source>
        <translation>用于保存下载文件的临时目录不存在：</translation>
    </message>
    <message>
        <source>The directory cannot be created: </source>
        <translation>无法创建目录：</translation>
    </message>
    <message>
        <source>Cannot write the file </source>
        <translation>无法写入文件 </translation>
    </message>
    <message>
        <source>Download failed: </source>
        <translation>下载失败：</translation>
    </message>
    <message>
        <source> failed.</source>
        <translation> 失败。</translation>
    </message>
    <message>
        <source>Ready to start the main program...</source>
        <translation>准备启动主程序……</translation>
    </message>
    <message>
        <source>Ready to prepare...</source>
        <translation>正在准备……</translation>
    </message>
    <message>
        <source>No valid ini file at:</source>
        <translation>以下位置没有有效的配置文件：</translation>
    </message>
    <message>
        <source>Current environment is [Winodows] NT.</source>
        <translation>当前环境为 [Windows] NT。</translation>
    </message>
    <message>
        <source>Current environment is [Linux].</source>
        <translation>当前环境为 [Linux]。</translation>
    </message>
    <message>
        <source>Current environment is not suitable to ini file.</source>
        <translation>当前环境与配置文件不匹配。</translation>
    </message>
    <message>
        <source>The web ini file is linked to: </source>
        <translation>网络配置文件地址：</translation>
    </message>
    <message>
        <source>Download web ini start...</source>
        <translation>开始下载网络配置文件……</translation>
    </message>
    <message>
        <source>The web ini is not signed: no public key is configured, so its origin is not checked.</source>
        <translation>网络配置文件未签名：未配置公钥，因此不校验其来源。</translation>
    </message>
    <message>
        <source>The web ini is refused: its signature cannot be downloaded.</source>
        <translation>已拒绝网络配置文件：无法下载其签名。</translation>
    </message>
    <message>
        <source>The web ini is refused: its signature is missing.</source>
        <translation>已拒绝网络配置文件：缺少签名。</translation>
    </message>
    <message>
        <source>The web ini is refused: its signature cannot be read.</source>
        <translation>已拒绝网络配置文件：无法读取其签名。</translation>
    </message>
    <message>
        <source>The web ini is refused: </source>
        <translation>已拒绝网络配置文件：</translation>
    </message>
    <message>
        <source>The web ini is refused as a rollback: its serial %1 is lower than the installed %2.</source>
        <translation>已拒绝网络配置文件（版本回退）：其序号 %1 低于已安装的序号 %2。</translation>
    </message>
    <message>
        <source>The web ini is refused as stale: it expired at </source>
        <translation>已拒绝过期的网络配置文件，其失效时间为 </translation>
    </message>
    <message>
        <source>The web ini signature is valid.</source>
        <translation>网络配置文件签名有效。</translation>
    </message>
    <message>
        <source>Download web ini finish.</source>
        <translation>网络配置文件下载完成。</translation>
    </message>
    <message>
        <source>Check the web ini...</source>
        <translation>正在检查网络配置文件……</translation>
    </message>
    <message>
        <source>Target ini path:  </source>
        <translation>目标配置文件路径：  </translation>
    </message>
    <message>
        <source>The current version is the lastest.</source>
        <translation>当前版本已是最新版本。</translation>
    </message>
    <message>
        <source>Ready to update...</source>
        <translation>准备更新……</translation>
    </message>
    <message>
        <source>Update start...</source>
        <translation>开始更新……</translation>
    </message>
    <message>
        <source>Update file check...start at (current/total): </source>
        <translation>开始检查更新文件（当前/总数）：</translation>
    </message>
    <message>
        <source>The </source>
        <translation>第 </translation>
    </message>
    <message>
        <source>The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.</source>
        <translation>下载的文件 %1 与网络配置文件不符：MD5 应为 %2，实际为 %3。</translation>
    </message>
    <message>
        <source>The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.</source>
        <translation>下载的文件 %1 与网络配置文件不符：SHA-256 应为 %2，实际为 %3。</translation>
    </message>
    <message>
        <source>Install the downloaded files: </source>
        <translation>安装已下载的文件：</translation>
    </message>
    <message>
        <source>Install failed: </source>
        <translation>安装失败：</translation>
    </message>
    <message>
        <source>Installed: </source>
        <translation>已安装：</translation>
    </message>
    <message>
        <source>Update stopped. The installation was not changed.</source>
        <translation>更新已停止，安装未作任何更改。</translation>
    </message>
    <message>
        <source>Create baned dir list</source>
        <translation>创建排除目录列表</translation>
    </message>
    <message>
        <source>Get all local file infomations.</source>
        <translation>获取所有本地文件信息。</translation>
    </message>
    <message>
        <source>Main dir in: </source>
        <translation>主目录位于：</translation>
    </message>
    <message>
        <source>Grant executable permissions in linux.</source>
        <translation>在 Linux 中授予可执行权限。</translation>
    </message>
    <message>
        <source>Treat: </source>
        <translation>处理：</translation>
    </message>
    <message>
        <source> successful.</source>
        <translation> 成功。</translation>
    </message>
    <message>
        <source>Update progress finished.</source>
        <translation>更新流程已完成。</translation>
    </message>
    <message>
        <source>the file name is empty</source>
        <translation>文件名为空</translation>
    </message>
    <message>
        <source>the file name is not a plain file name</source>
        <translation>文件名不是单纯的文件名</translation>
    </message>
    <message>
        <source>the path does not begin with &quot;/&quot;</source>
        <translation>路径不以“/”开头</translation>
    </message>
    <message>
        <source>the path does not end with &quot;/&quot; and the file name</source>
        <translation>路径不以“/”加文件名结尾</translation>
    </message>
    <message>
        <source>the path contains a backslash</source>
        <translation>路径包含反斜杠</translation>
    </message>
    <message>
        <source>the path has an empty segment</source>
        <translation>路径包含空的片段</translation>
    </message>
    <message>
        <source>the path leaves the installation root</source>
        <translation>路径超出了安装根目录</translation>
    </message>
    <message>
        <source>the path names a drive</source>
        <translation>路径指定了驱动器</translation>
    </message>
    <message>
        <source>the URL is not an http or https address</source>
        <translation>网址不是 http 或 https 地址</translation>
    </message>
    <message>
        <source>the URL names no file</source>
        <translation>网址未指明文件</translation>
    </message>
    <message>
        <source>must be a number of at least 1</source>
        <translation>必须是不小于 1 的数字</translation>
    </message>
    <message>
        <source>must name one of the entries 0 to %1</source>
        <translation>必须是 0 到 %1 之间的条目编号</translation>
    </message>
    <message>
        <source>is not 32 hexadecimal digits</source>
        <translation>不是 32 位十六进制数字</translation>
    </message>
    <message>
        <source>is not 64 hexadecimal digits</source>
        <translation>不是 64 位十六进制数字</translation>
    </message>
    <message>
        <source>names the same file as an earlier entry</source>
        <translation>与前面的条目指向同一文件</translation>
    </message>
    <message>
        <source>the key file does not hold an Ed25519 private key</source>
        <translation>密钥文件中没有 Ed25519 私钥</translation>
    </message>
    <message>
        <source>signing failed</source>
        <translation>签名失败</translation>
    </message>
    <message>
        <source>the signature is not a base64 Ed25519 signature</source>
        <translation>签名不是 base64 编码的 Ed25519 签名</translation>
    </message>
    <message>
        <source>no trusted public key is a valid Ed25519 key</source>
        <translation>受信任的公钥中没有有效的 Ed25519 密钥</translation>
    </message>
    <message>
        <source>the signature does not match the web ini and the trusted keys</source>
        <translation>签名与网络配置文件及受信任的公钥不匹配</translation>
    </message>
    <message>
        <source>cannot move %1 to %2 (system error %3)</source>
        <translation>无法将 %1 移动到 %2（系统错误 %3）</translation>
    </message>
    <message>
        <source>cannot move %1 to %2: %3</source>
        <translation>无法将 %1 移动到 %2：%3</translation>
    </message>
    <message>
        <source>cannot keep a copy of %1</source>
        <translation>无法保留 %1 的副本</translation>
    </message>
    <message>
        <source>cannot create the directory of %1</source>
        <translation>无法创建 %1 所在的目录</translation>
    </message>
    <message>
        <source>cannot remove %1</source>
        <translation>无法删除 %1</translation>
    </message>
    <message>
        <source>cannot create the staging directory %1</source>
        <translation>无法创建暂存目录 %1</translation>
    </message>
    <message>
        <source>the file is larger than %1 bytes</source>
        <translation>文件大于 %1 字节</translation>
    </message>
    <message>
        <source>HTTP status %1 %2</source>
        <translation>HTTP 状态 %1 %2</translation>
    </message>
    <message>
        <source>no data arrived for %1 seconds</source>
        <translation>%1 秒内未收到数据</translation>
    </message>
    <message>
        <source>the server sent no HTTP response</source>
        <translation>服务器未返回 HTTP 响应</translation>
    </message>
    <message>
        <source>the body ended after %1 of %2 bytes</source>
        <translation>内容在第 %1 字节处中断（共 %2 字节）</translation>
    </message>
    <message>
        <source>The web ini cannot be downloaded.</source>
        <translation>无法下载网络配置文件。</translation>
    </message>
    <message>
        <source>stopped</source>
        <translation>已停止</translation>
    </message>
    <message>
        <source>Update stopped by the user. The installation was not changed.</source>
        <translation>用户停止了更新。安装未被更改。</translation>
    </message>
</context>
</TS>
