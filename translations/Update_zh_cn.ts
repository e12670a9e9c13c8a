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
        <source>Unvalid url style! (should be http or https)</source>
        <translation>网址格式无效！（应为 http 或 https）</translation>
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
        <source>The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.</source>
        <translation>下载的文件 %1 与网络配置文件不符：MD5 应为 %2，实际为 %3。</translation>
    </message>
    <message>
        <source>The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.</source>
        <translation>下载的文件 %1 与网络配置文件不符：SHA-256 应为 %2，实际为 %3。</translation>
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
        <source>Grant executable permissions in linux.</source>
        <translation>在 Linux 中授予可执行权限。</translation>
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
        <source>the path lies among the updater&apos;s own files in TEMP</source>
        <translation>路径指向更新程序在 TEMP 中自用的文件</translation>
    </message>
    <message>
        <source>the path has a name that Windows would read as another</source>
        <translation>路径中的名称会被 Windows 读作另一个名称</translation>
    </message>
    <message>
        <source>the path names a drive</source>
        <translation>路径指定了驱动器</translation>
    </message>
    <message>
        <source>the address is not a valid URL</source>
        <translation>地址不是有效的网址</translation>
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
        <source>stopped</source>
        <translation>已停止</translation>
    </message>
    <message>
        <source>Update stopped by the user. The installation was not changed.</source>
        <translation>用户停止了更新。安装未被更改。</translation>
    </message>
    <message>
        <source>names the product %1, not %2</source>
        <translation>指向产品 %1，而不是 %2</translation>
    </message>
    <message>
        <source>is for the platform %1, not %2</source>
        <translation>属于平台 %1，而不是 %2</translation>
    </message>
    <message>
        <source>does not begin with %1, the letter of this platform</source>
        <translation>不以本平台的字母 %1 开头</translation>
    </message>
    <message>
        <source>holds a control character</source>
        <translation>含有控制字符</translation>
    </message>
    <message>
        <source>a directory stands where the file %1 must go</source>
        <translation>文件 %1 的位置上是一个目录</translation>
    </message>
    <message>
        <source>cannot write the install journal %1: %2</source>
        <translation>无法写入安装日志 %1：%2</translation>
    </message>
    <message>
        <source>cannot copy %1 beside %2</source>
        <translation>无法将 %1 复制到 %2 旁边</translation>
    </message>
    <message>
        <source>only http and https addresses are fetched</source>
        <translation>只下载 http 和 https 地址</translation>
    </message>
    <message>
        <source>redirect to %1 refused: only http and https addresses are fetched</source>
        <translation>拒绝重定向到 %1：只下载 http 和 https 地址</translation>
    </message>
    <message>
        <source>insecure redirect to %1 refused</source>
        <translation>拒绝不安全的重定向到 %1</translation>
    </message>
    <message>
        <source>slower than %1 bytes per second for %2 seconds</source>
        <translation>在 %2 秒内速度低于每秒 %1 字节</translation>
    </message>
    <message>
        <source>the disk is full: %1 bytes free on %2</source>
        <translation>磁盘已满：%2 上剩余 %1 字节</translation>
    </message>
    <message>
        <source>the file could not be written whole</source>
        <translation>文件无法完整写入</translation>
    </message>
    <message>
        <source>Another updater is already updating this installation. This one changes nothing and ends.</source>
        <translation>另一个更新程序正在更新此安装。本程序不做任何更改并退出。</translation>
    </message>
    <message>
        <source>The installation cannot be locked for the update: %1 cannot be written.</source>
        <translation>无法为更新锁定此安装：无法写入 %1。</translation>
    </message>
    <message>
        <source>the installation is not free to update</source>
        <translation>此安装当前无法更新</translation>
    </message>
    <message>
        <source>An interrupted update was completed: %1 files installed.</source>
        <translation>已完成一次中断的更新：安装了 %1 个文件。</translation>
    </message>
    <message>
        <source>An interrupted update was undone: %1 files restored.</source>
        <translation>已撤销一次中断的更新：恢复了 %1 个文件。</translation>
    </message>
    <message>
        <source>An interrupted update left a journal that cannot be read; every file is checked again.</source>
        <translation>一次中断的更新留下了无法读取的日志；将重新检查每个文件。</translation>
    </message>
    <message>
        <source>Summary: edition %1 updated to %2, %3 files replaced, %4 bytes fetched, %5 s, main program started: %6.</source>
        <translation>总结：版本 %1 已更新为 %2，替换 %3 个文件，下载 %4 字节，用时 %5 秒，主程序已启动：%6。</translation>
    </message>
    <message>
        <source>yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>no</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Summary: edition %1 is current, nothing replaced, %2 bytes fetched, %3 s.</source>
        <translation>总结：版本 %1 已是最新，未替换任何文件，下载 %2 字节，用时 %3 秒。</translation>
    </message>
    <message>
        <source>Summary: edition %1 stays installed, nothing replaced (%2), %3 bytes fetched, %4 s.</source>
        <translation>总结：仍为版本 %1，未替换任何文件（%2），下载 %3 字节，用时 %4 秒。</translation>
    </message>
    <message>
        <source>The main program could not be started: %1 (%2)</source>
        <translation>无法启动主程序：%1（%2）</translation>
    </message>
    <message>
        <source>Stop the update?</source>
        <translation>停止更新？</translation>
    </message>
    <message>
        <source>The update is still running. Stop it now? The installation will stay as it is.</source>
        <translation>更新仍在进行。现在停止吗？安装将保持原样。</translation>
    </message>
    <message>
        <source>Install the downloaded files: %1</source>
        <translation>安装已下载的文件：%1 个</translation>
    </message>
    <message>
        <source>Installed: %1</source>
        <translation>已安装：%1</translation>
    </message>
    <message>
        <source>Not everything could be recovered: %1</source>
        <translation>并非所有内容都能恢复：%1</translation>
    </message>
    <message>
        <source>The suite was not changed and can be used as before. The log is %1.</source>
        <translation>套件未被更改，可以照常使用。日志位于 %1。</translation>
    </message>
    <message>
        <source>The suite was not changed and can be used as before.</source>
        <translation>套件未被更改，可以照常使用。</translation>
    </message>
    <message>
        <source>The web ini file is wrong, please contact %1, %2</source>
        <translation>网络配置文件有误，请联系 %1，%2</translation>
    </message>
    <message>
        <source>The URL names no file to store: %1</source>
        <translation>该网址没有可保存的文件名：%1</translation>
    </message>
    <message>
        <source>Download failed: %1 (%2)</source>
        <translation>下载失败：%1（%2）</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 / %2</translation>
    </message>
    <message>
        <source>is not a number of bytes</source>
        <translation>不是字节数</translation>
    </message>
    <message>
        <source>the partial file could not be read back: %1</source>
        <translation>无法读回部分下载的文件：%1</translation>
    </message>
    <message>
        <source>it is shorter than what was written</source>
        <translation>文件比已写入的内容短</translation>
    </message>
    <message>
        <source>the kept copy %1 cannot be read</source>
        <translation>无法读取保留的副本 %1</translation>
    </message>
    <message>
        <source>Install failed: %1</source>
        <translation>安装失败：%1</translation>
    </message>
    <message>
        <source>Repaired: %1 files differed from the published edition.</source>
        <translation>修复：%1 个文件与发布的版本不同。</translation>
    </message>
    <message>
        <source>Summary: edition %1 repaired, %2 files replaced, %3 bytes fetched, %4 s, main program started: %5.</source>
        <translation>总结：版本 %1 已修复，替换 %2 个文件，下载 %3 字节，用时 %4 秒，主程序已启动：%5。</translation>
    </message>
    <message>
        <source>The kept copy of the web ini has changed; it is fetched again.</source>
        <translation>保留的网络配置文件副本已被更改，将重新下载。</translation>
    </message>
    <message>
        <source>The web ini has not changed since it was last fetched.</source>
        <translation>网络配置文件自上次下载以来没有变化。</translation>
    </message>
    <message>
        <source>Repair: every file is compared with the published edition %1.</source>
        <translation>修复：将每个文件与发布的版本 %1 进行比较。</translation>
    </message>
    <message>
        <source>the server sent another part of the file than the one asked for</source>
        <translation>服务器发送的文件部分与请求的不符</translation>
    </message>
    <message>
        <source>the server sent the whole file where only its rest was asked for</source>
        <translation>只请求文件的剩余部分，服务器却发送了整个文件</translation>
    </message>
    <message>
        <source>%1 was fetched by an earlier run and is used as it is.</source>
        <translation>%1 已由之前的一次运行下载，将直接使用。</translation>
    </message>
    <message>
        <source>The resumed file %1 does not match the web ini; it is fetched again, whole.</source>
        <translation>续传的第 %1 个文件与网络配置文件不符，将重新完整下载。</translation>
    </message>
    <message>
        <source>%1 · %2/s</source>
        <translation>%1 · %2/秒</translation>
    </message>
    <message>
        <source>File %1 comes as a patch of the installed copy: %2 bytes.</source>
        <translation>文件 %1 以对已安装副本的补丁形式获取：%2 字节。</translation>
    </message>
    <message>
        <source>File %1 comes compressed: %2 bytes.</source>
        <translation>文件 %1 以压缩形式获取：%2 字节。</translation>
    </message>
    <message>
        <source>it could not be requested</source>
        <translation>无法发出请求</translation>
    </message>
    <message>
        <source>The patch for file %1 cannot be used (%2); the whole file is fetched instead.</source>
        <translation>文件 %1 的补丁无法使用（%2）；改为获取完整文件。</translation>
    </message>
    <message>
        <source>The compressed file %1 cannot be used (%2); the plain file is fetched instead.</source>
        <translation>压缩文件 %1 无法使用（%2）；改为获取未压缩文件。</translation>
    </message>
    <message>
        <source>the rebuilt file does not match the web ini</source>
        <translation>重建的文件与 web ini 不符</translation>
    </message>
    <message>
        <source>the compressed file is damaged: %1</source>
        <translation>压缩文件已损坏：%1</translation>
    </message>
    <message>
        <source>the compressed file ends too soon</source>
        <translation>压缩文件提前结束</translation>
    </message>
    <message>
        <source>the installed file is too large to be patched</source>
        <translation>已安装的文件太大，无法打补丁</translation>
    </message>
    <message>
        <source>the patch is larger than a patch may be</source>
        <translation>补丁超过了允许的大小</translation>
    </message>
    <message>
        <source>the patch does not tell the size of its file, or it is too large</source>
        <translation>补丁未给出其文件的大小，或文件太大</translation>
    </message>
    <message>
        <source>the file cannot be rebuilt from the installed copy: %1</source>
        <translation>无法从已安装的副本重建文件：%1</translation>
    </message>
    <message>
        <source>the patch is damaged: %1</source>
        <translation>补丁已损坏：%1</translation>
    </message>
    <message>
        <source>the patch rebuilt a file of another size</source>
        <translation>补丁重建出的文件大小不符</translation>
    </message>
    <message>
        <source>differs only in case from an earlier entry</source>
        <translation>与前面某一项只有大小写不同</translation>
    </message>
    <message>
        <source>The </source>
        <translation>第 </translation>
    </message>
    <message>
        <source>WARNING</source>
        <translation>警告</translation>
    </message>
    <message>
        <source>Download file </source>
        <translation>下载文件 </translation>
    </message>
    <message>
        <source>Main dir in: </source>
        <translation>主目录位于：</translation>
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
        <source> failed.</source>
        <translation> 失败。</translation>
    </message>
    <message>
        <source>The log of an earlier run that ended before saving it was kept as %1.</source>
        <translation>上次运行在保存日志前中断，其日志已保存为 %1。</translation>
    </message>
    <message>
        <source>The log of an earlier run could not be kept: %1</source>
        <translation>无法保留上次运行的日志：%1</translation>
    </message>
    <message>
        <source>The lines of this run cannot be kept until the log is saved: %1</source>
        <translation>保存日志前无法暂存本次运行的记录：%1</translation>
    </message>
    <message>
        <source>The log could not be written to %1: %2</source>
        <translation>无法写入日志 %1：%2</translation>
    </message>
    <message>
        <source>The web ini file is linked to: </source>
        <translation>网络配置文件地址：</translation>
    </message>
    <message>
        <source>Temp dir to get the downloaded files is not existing at: </source>
        <translation>存放下载文件的临时目录不存在：</translation>
    </message>
    <message>
        <source>Target ini path:  </source>
        <translation>目标配置文件路径：</translation>
    </message>
    <message>
        <source>Update file check...start at (current/total): </source>
        <translation>开始检查更新文件（当前/总数）：</translation>
    </message>
    <message>
        <source>the staged file %1 is not a regular file</source>
        <translation>暂存文件 %1 不是普通文件</translation>
    </message>
    <message>
        <source>it names %1, which is not a file of the installation</source>
        <translation>它指向的 %1 不是安装中的文件</translation>
    </message>
    <message>
        <source>it names %1 as a staged file, outside the staging area</source>
        <translation>它将暂存区之外的 %1 列为暂存文件</translation>
    </message>
    <message>
        <source>it names %1 as a kept copy, outside the staging area</source>
        <translation>它将暂存区之外的 %1 列为保留的副本</translation>
    </message>
    <message>
        <source>it names %1 as a directory it made, outside the installation</source>
        <translation>它将安装目录之外的 %1 列为其创建的目录</translation>
    </message>
    <message>
        <source>the rest of the partial file was refused: %1</source>
        <translation>部分文件的剩余部分被拒绝：%1</translation>
    </message>
    <message>
        <source>The partial file of %1 holds more than the file; it is fetched again from its first byte.</source>
        <translation>%1 的部分文件超出了文件本身；将从头重新下载。</translation>
    </message>
    <message>
        <source>The rest of the partial file %1 was refused (%2); it is fetched again from its first byte.</source>
        <translation>服务器拒绝续传第 %1 个文件的剩余部分（%2）；将从头重新下载。</translation>
    </message>
    <message>
        <source>A lock left by an updater that did not finish was removed: %1</source>
        <translation>已删除一个未完成的更新程序留下的锁：%1</translation>
    </message>
    <message>
        <source>A lock that names no updater was removed: %1</source>
        <translation>已删除一个并非由更新程序持有的锁：%1</translation>
    </message>
    <message>
        <source>An interrupted update left a journal that is not followed (%1); every file is checked again.</source>
        <translation>一次中断的更新留下的日志不予采用（%1）；将重新检查每个文件。</translation>
    </message>
    <message>
        <source>the compressed file decodes to more than the %1 bytes of its file</source>
        <translation>压缩文件解压后超过了其文件的 %1 字节</translation>
    </message>
    <message>
        <source>Not enough free space on %1: the update needs %2 MB, %3 MB are free.</source>
        <translation>%1 上的可用空间不足：更新需要 %2 MB，当前可用 %3 MB。</translation>
    </message>
    <message>
        <source>The updater cannot write to %1 (%2). Run it as a user who may change the installation.</source>
        <translation>更新程序无法写入 %1（%2）。请以有权更改此安装的用户身份运行。</translation>
    </message>
    <message>
        <source>The files fetched for the update were removed: %1 MB freed.</source>
        <translation>已删除为更新下载的文件：释放了 %1 MB。</translation>
    </message>
    <message>
        <source>The files fetched so far are kept for the next try: %1 MB in %2.</source>
        <translation>已下载的文件保留供下次使用：%2 中的 %1 MB。</translation>
    </message>
    <message>
        <source>the staging area cannot be prepared</source>
        <translation>暂存区无法准备</translation>
    </message>
    <message>
        <source>Not enough free space</source>
        <translation>可用空间不足</translation>
    </message>
    <message>
        <source>there is not enough free space</source>
        <translation>可用空间不足</translation>
    </message>
    <message>
        <source>the installation cannot be written</source>
        <translation>无法写入安装目录</translation>
    </message>
    <message>
        <source>Download file %1 could not be started: %2 from %3 (%4).</source>
        <translation>第 %1 个文件无法开始下载：%3 的 %2（%4）。</translation>
    </message>
    <message>
        <source>download file %1 could not be started</source>
        <translation>第 %1 个文件无法开始下载</translation>
    </message>
    <message>
        <source>Download file %1 failed: %2 from %3 (%4).</source>
        <translation>第 %1 个文件下载失败：%3 的 %2（%4）。</translation>
    </message>
    <message>
        <source>download file %1 failed</source>
        <translation>第 %1 个文件下载失败</translation>
    </message>
    <message>
        <source>the downloaded file %1 does not match the web ini</source>
        <translation>下载的第 %1 个文件与网络配置文件不符</translation>
    </message>
    <message>
        <source>Download file %1 failed: %2 cannot be kept (%3).</source>
        <translation>第 %1 个文件下载失败：无法保存 %2（%3）。</translation>
    </message>
    <message>
        <source>the files could not be installed</source>
        <translation>文件无法安装</translation>
    </message>
    <message>
        <source>The update could not be completed because %1. The installation was not changed.</source>
        <translation>无法完成更新，原因：%1。安装未被更改。</translation>
    </message>
    <message>
        <source>Current download</source>
        <translation>当前下载</translation>
    </message>
    <message>
        <source>How much of the files being downloaded has arrived.</source>
        <translation>正在下载的文件已到达多少。</translation>
    </message>
    <message>
        <source>Whole update</source>
        <translation>整个更新</translation>
    </message>
    <message>
        <source>How much of the update is done.</source>
        <translation>更新已完成多少。</translation>
    </message>
    <message>
        <source>Messages</source>
        <translation>消息</translation>
    </message>
    <message>
        <source>Every step of the update, one time-stamped line each.</source>
        <translation>更新的每一步，每步一行并带有时间戳。</translation>
    </message>
    <message>
        <source>Address to download</source>
        <translation>要下载的地址</translation>
    </message>
    <message>
        <source>An http or https address that the Download button fetches.</source>
        <translation>“下载”按钮要获取的 http 或 https 地址。</translation>
    </message>
    <message>
        <source>Downloads the address into the Download folder.</source>
        <translation>将该地址下载到 Download 文件夹。</translation>
    </message>
    <message>
        <source>Empties the messages.</source>
        <translation>清空消息。</translation>
    </message>
    <message>
        <source>Shows the folder of the last download.</source>
        <translation>显示上次下载的文件夹。</translation>
    </message>
    <message>
        <source>%1 s left</source>
        <translation>剩余 %1 秒</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>剩余 %1 分钟</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>剩余 %1 小时 %2 分钟</translation>
    </message>
    <message>
        <source>must be a whole number from 0 to 100</source>
        <translation>必须是 0 到 100 之间的整数</translation>
    </message>
    <message>
        <source>cannot keep the old copy of %1</source>
        <translation>无法保留 %1 的旧副本</translation>
    </message>
    <message>
        <source>cannot keep the previous edition in %1</source>
        <translation>无法在 %1 中保留之前的版本</translation>
    </message>
    <message>
        <source>no earlier edition is kept on this installation</source>
        <translation>本安装未保留更早的版本</translation>
    </message>
    <message>
        <source>the earlier edition kept on this installation cannot be used (%1)</source>
        <translation>本安装保留的更早版本无法使用（%1）</translation>
    </message>
    <message>
        <source>its record cannot be read</source>
        <translation>无法读取其记录</translation>
    </message>
    <message>
        <source>its editions are not editions</source>
        <translation>其版本号无效</translation>
    </message>
    <message>
        <source>it names %1 as the main program</source>
        <translation>它将 %1 指定为主程序</translation>
    </message>
    <message>
        <source>the old copy of %1 is missing</source>
        <translation>%1 的旧副本缺失</translation>
    </message>
    <message>
        <source>it names %1, which is not a folder of the installation</source>
        <translation>它指定了 %1，这不是本安装的文件夹</translation>
    </message>
    <message>
        <source>it holds nothing</source>
        <translation>其中没有内容</translation>
    </message>
    <message>
        <source>the kept edition %1 was replaced by %2, but %3 is installed</source>
        <translation>保留的版本 %1 已被 %2 替换，但当前安装的是 %3</translation>
    </message>
    <message>
        <source>Rolling back from edition %1 to edition %2.</source>
        <translation>正在从版本 %1 回滚到版本 %2。</translation>
    </message>
    <message>
        <source>the old copy of %1 cannot be read</source>
        <translation>无法读取 %1 的旧副本</translation>
    </message>
    <message>
        <source>the old copy of %1 is damaged</source>
        <translation>%1 的旧副本已损坏</translation>
    </message>
    <message>
        <source>Edition %1 could not be recorded as rolled back (%2): the next update may take it again.</source>
        <translation>无法记录版本 %1 已回滚（%2）：下次更新可能再次安装它。</translation>
    </message>
    <message>
        <source>Rolled back to edition %1: %2 files put back, %3 files removed. Edition %4 waits for a newer edition.</source>
        <translation>已回滚到版本 %1：恢复 %2 个文件，删除 %3 个文件。版本 %4 将等待更新的版本。</translation>
    </message>
    <message>
        <source>An interrupted roll back was completed: %1 files put back or removed; edition %2 waits for a newer edition.</source>
        <translation>中断的回滚已完成：%1 个文件已恢复或删除；版本 %2 将等待更新的版本。</translation>
    </message>
    <message>
        <source>Summary: edition %1 rolled back to %2, %3 files put back or removed, %4 s, main program started: %5.</source>
        <translation>总结：版本 %1 已回滚到 %2，恢复或删除 %3 个文件，用时 %4 秒，主程序已启动：%5。</translation>
    </message>
    <message>
        <source>Summary: edition %1 stays installed, %2 is not taken now, nothing replaced, %3 bytes fetched, %4 s.</source>
        <translation>总结：仍为版本 %1，暂不安装 %2，未替换任何文件，下载 %3 字节，用时 %4 秒。</translation>
    </message>
    <message>
        <source>Nothing was rolled back: %1.</source>
        <translation>未回滚任何内容：%1。</translation>
    </message>
    <message>
        <source>Edition %1 was rolled back on this installation; it waits for a newer edition.</source>
        <translation>版本 %1 已在本安装上回滚；将等待更新的版本。</translation>
    </message>
    <message>
        <source>Edition %1 is being released gradually; this installation receives it later.</source>
        <translation>版本 %1 正在逐步发布；本安装稍后会收到它。</translation>
    </message>
    <message>
        <source>The previous edition could not be kept: %1</source>
        <translation>无法保留之前的版本：%1</translation>
    </message>
</context>
</TS>
