<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Update_Dialog</name>
    <message>
        <source>Mendora</source>
        <translation>Mendora</translation>
    </message>
    <message>
        <source>Total</source>
        <translation>Total</translation>
    </message>
    <message>
        <source>Current</source>
        <translation>Current</translation>
    </message>
    <message>
        <source>Path</source>
        <translation>Path</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>Open dir</source>
        <translation>Open dir</translation>
    </message>
    <message>
        <source>Unvalid url style! (should be http or https)</source>
        <translation>Unvalid url style! (should be http or https)</translation>
    </message>
    <message>
        <source>Ready to start the main program...</source>
        <translation>Ready to start the main program...</translation>
    </message>
    <message>
        <source>Ready to prepare...</source>
        <translation>Ready to prepare...</translation>
    </message>
    <message>
        <source>No valid ini file at:</source>
        <translation>No valid ini file at:</translation>
    </message>
    <message>
        <source>Current environment is [Winodows] NT.</source>
        <translation>Current environment is [Winodows] NT.</translation>
    </message>
    <message>
        <source>Current environment is [Linux].</source>
        <translation>Current environment is [Linux].</translation>
    </message>
    <message>
        <source>Current environment is not suitable to ini file.</source>
        <translation>Current environment is not suitable to ini file.</translation>
    </message>
    <message>
        <source>Download web ini start...</source>
        <translation>Download web ini start...</translation>
    </message>
    <message>
        <source>The web ini is not signed: no public key is configured, so its origin is not checked.</source>
        <translation>The web ini is not signed: no public key is configured, so its origin is not checked.</translation>
    </message>
    <message>
        <source>The web ini is refused: its signature cannot be downloaded.</source>
        <translation>The web ini is refused: its signature cannot be downloaded.</translation>
    </message>
    <message>
        <source>The web ini is refused: its signature is missing.</source>
        <translation>The web ini is refused: its signature is missing.</translation>
    </message>
    <message>
        <source>The web ini is refused: its signature cannot be read.</source>
        <translation>The web ini is refused: its signature cannot be read.</translation>
    </message>
    <message>
        <source>The web ini is refused: </source>
        <translation>The web ini is refused: </translation>
    </message>
    <message>
        <source>The web ini is refused as a rollback: its serial %1 is lower than the installed %2.</source>
        <translation>The web ini is refused as a rollback: its serial %1 is lower than the installed %2.</translation>
    </message>
    <message>
        <source>The web ini is refused as stale: it expired at </source>
        <translation>The web ini is refused as stale: it expired at </translation>
    </message>
    <message>
        <source>The web ini signature is valid.</source>
        <translation>The web ini signature is valid.</translation>
    </message>
    <message>
        <source>Download web ini finish.</source>
        <translation>Download web ini finish.</translation>
    </message>
    <message>
        <source>Check the web ini...</source>
        <translation>Check the web ini...</translation>
    </message>
    <message>
        <source>The current version is the lastest.</source>
        <translation>The current version is the lastest.</translation>
    </message>
    <message>
        <source>Ready to update...</source>
        <translation>Ready to update...</translation>
    </message>
    <message>
        <source>Update start...</source>
        <translation>Update start...</translation>
    </message>
    <message>
        <source>The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.</source>
        <translation>The downloaded file %1 does not match the web ini: MD5 %2 expected, %3 received.</translation>
    </message>
    <message>
        <source>The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.</source>
        <translation>The downloaded file %1 does not match the web ini: SHA-256 %2 expected, %3 received.</translation>
    </message>
    <message>
        <source>Create baned dir list</source>
        <translation>Create baned dir list</translation>
    </message>
    <message>
        <source>Get all local file infomations.</source>
        <translation>Get all local file infomations.</translation>
    </message>
    <message>
        <source>Grant executable permissions in linux.</source>
        <translation>Grant executable permissions in linux.</translation>
    </message>
    <message>
        <source>Update progress finished.</source>
        <translation>Update progress finished.</translation>
    </message>
    <message>
        <source>the file name is empty</source>
        <translation>the file name is empty</translation>
    </message>
    <message>
        <source>the file name is not a plain file name</source>
        <translation>the file name is not a plain file name</translation>
    </message>
    <message>
        <source>the path does not begin with &quot;/&quot;</source>
        <translation>the path does not begin with &quot;/&quot;</translation>
    </message>
    <message>
        <source>the path does not end with &quot;/&quot; and the file name</source>
        <translation>the path does not end with &quot;/&quot; and the file name</translation>
    </message>
    <message>
        <source>the path contains a backslash</source>
        <translation>the path contains a backslash</translation>
    </message>
    <message>
        <source>the path has an empty segment</source>
        <translation>the path has an empty segment</translation>
    </message>
    <message>
        <source>the path leaves the installation root</source>
        <translation>the path leaves the installation root</translation>
    </message>
    <message>
        <source>the path lies among the updater&apos;s own files in TEMP</source>
        <translation>the path lies among the updater&apos;s own files in TEMP</translation>
    </message>
    <message>
        <source>the path has a name that Windows would read as another</source>
        <translation>the path has a name that Windows would read as another</translation>
    </message>
    <message>
        <source>the path names a drive</source>
        <translation>the path names a drive</translation>
    </message>
    <message>
        <source>the address is not a valid URL</source>
        <translation>the address is not a valid URL</translation>
    </message>
    <message>
        <source>the URL is not an http or https address</source>
        <translation>the URL is not an http or https address</translation>
    </message>
    <message>
        <source>the URL names no file</source>
        <translation>the URL names no file</translation>
    </message>
    <message>
        <source>must name one of the entries 0 to %1</source>
        <translation>must name one of the entries 0 to %1</translation>
    </message>
    <message>
        <source>is not 32 hexadecimal digits</source>
        <translation>is not 32 hexadecimal digits</translation>
    </message>
    <message>
        <source>is not 64 hexadecimal digits</source>
        <translation>is not 64 hexadecimal digits</translation>
    </message>
    <message>
        <source>names the same file as an earlier entry</source>
        <translation>names the same file as an earlier entry</translation>
    </message>
    <message>
        <source>the key file does not hold an Ed25519 private key</source>
        <translation>the key file does not hold an Ed25519 private key</translation>
    </message>
    <message>
        <source>signing failed</source>
        <translation>signing failed</translation>
    </message>
    <message>
        <source>the signature is not a base64 Ed25519 signature</source>
        <translation>the signature is not a base64 Ed25519 signature</translation>
    </message>
    <message>
        <source>no trusted public key is a valid Ed25519 key</source>
        <translation>no trusted public key is a valid Ed25519 key</translation>
    </message>
    <message>
        <source>the signature does not match the web ini and the trusted keys</source>
        <translation>the signature does not match the web ini and the trusted keys</translation>
    </message>
    <message>
        <source>cannot move %1 to %2 (system error %3)</source>
        <translation>cannot move %1 to %2 (system error %3)</translation>
    </message>
    <message>
        <source>cannot move %1 to %2: %3</source>
        <translation>cannot move %1 to %2: %3</translation>
    </message>
    <message>
        <source>cannot keep a copy of %1</source>
        <translation>cannot keep a copy of %1</translation>
    </message>
    <message>
        <source>cannot create the directory of %1</source>
        <translation>cannot create the directory of %1</translation>
    </message>
    <message>
        <source>cannot remove %1</source>
        <translation>cannot remove %1</translation>
    </message>
    <message>
        <source>cannot create the staging directory %1</source>
        <translation>cannot create the staging directory %1</translation>
    </message>
    <message>
        <source>the file is larger than %1 bytes</source>
        <translation>the file is larger than %1 bytes</translation>
    </message>
    <message>
        <source>HTTP status %1 %2</source>
        <translation>HTTP status %1 %2</translation>
    </message>
    <message>
        <source>no data arrived for %1 seconds</source>
        <translation>no data arrived for %1 seconds</translation>
    </message>
    <message>
        <source>the server sent no HTTP response</source>
        <translation>the server sent no HTTP response</translation>
    </message>
    <message>
        <source>the body ended after %1 of %2 bytes</source>
        <translation>the body ended after %1 of %2 bytes</translation>
    </message>
    <message>
        <source>stopped</source>
        <translation>stopped</translation>
    </message>
    <message>
        <source>Update stopped by the user. The installation was not changed.</source>
        <translation>Update stopped by the user. The installation was not changed.</translation>
    </message>
    <message>
        <source>names the product %1, not %2</source>
        <translation>names the product %1, not %2</translation>
    </message>
    <message>
        <source>is for the platform %1, not %2</source>
        <translation>is for the platform %1, not %2</translation>
    </message>
    <message>
        <source>does not begin with %1, the letter of this platform</source>
        <translation>does not begin with %1, the letter of this platform</translation>
    </message>
    <message>
        <source>holds a control character</source>
        <translation>holds a control character</translation>
    </message>
    <message>
        <source>a directory stands where the file %1 must go</source>
        <translation>a directory stands where the file %1 must go</translation>
    </message>
    <message>
        <source>cannot write the install journal %1: %2</source>
        <translation>cannot write the install journal %1: %2</translation>
    </message>
    <message>
        <source>cannot copy %1 beside %2</source>
        <translation>cannot copy %1 beside %2</translation>
    </message>
    <message>
        <source>only http and https addresses are fetched</source>
        <translation>only http and https addresses are fetched</translation>
    </message>
    <message>
        <source>redirect to %1 refused: only http and https addresses are fetched</source>
        <translation>redirect to %1 refused: only http and https addresses are fetched</translation>
    </message>
    <message>
        <source>insecure redirect to %1 refused</source>
        <translation>insecure redirect to %1 refused</translation>
    </message>
    <message>
        <source>slower than %1 bytes per second for %2 seconds</source>
        <translation>slower than %1 bytes per second for %2 seconds</translation>
    </message>
    <message>
        <source>the disk is full: %1 bytes free on %2</source>
        <translation>the disk is full: %1 bytes free on %2</translation>
    </message>
    <message>
        <source>the file could not be written whole</source>
        <translation>the file could not be written whole</translation>
    </message>
    <message>
        <source>Another updater is already updating this installation. This one changes nothing and ends.</source>
        <translation>Another updater is already updating this installation. This one changes nothing and ends.</translation>
    </message>
    <message>
        <source>The installation cannot be locked for the update: %1 cannot be written.</source>
        <translation>The installation cannot be locked for the update: %1 cannot be written.</translation>
    </message>
    <message>
        <source>the installation is not free to update</source>
        <translation>the installation is not free to update</translation>
    </message>
    <message>
        <source>An interrupted update was completed: %1 files installed.</source>
        <translation>An interrupted update was completed: %1 files installed.</translation>
    </message>
    <message>
        <source>An interrupted update was undone: %1 files restored.</source>
        <translation>An interrupted update was undone: %1 files restored.</translation>
    </message>
    <message>
        <source>An interrupted update left a journal that cannot be read; every file is checked again.</source>
        <translation>An interrupted update left a journal that cannot be read; every file is checked again.</translation>
    </message>
    <message>
        <source>Summary: edition %1 updated to %2, %3 files replaced, %4 bytes fetched, %5 s, main program started: %6.</source>
        <translation>Summary: edition %1 updated to %2, %3 files replaced, %4 bytes fetched, %5 s, main program started: %6.</translation>
    </message>
    <message>
        <source>yes</source>
        <translation>yes</translation>
    </message>
    <message>
        <source>no</source>
        <translation>no</translation>
    </message>
    <message>
        <source>Summary: edition %1 is current, nothing replaced, %2 bytes fetched, %3 s.</source>
        <translation>Summary: edition %1 is current, nothing replaced, %2 bytes fetched, %3 s.</translation>
    </message>
    <message>
        <source>Summary: edition %1 stays installed, nothing replaced (%2), %3 bytes fetched, %4 s.</source>
        <translation>Summary: edition %1 stays installed, nothing replaced (%2), %3 bytes fetched, %4 s.</translation>
    </message>
    <message>
        <source>The main program could not be started: %1 (%2)</source>
        <translation>The main program could not be started: %1 (%2)</translation>
    </message>
    <message>
        <source>Stop the update?</source>
        <translation>Stop the update?</translation>
    </message>
    <message>
        <source>The update is still running. Stop it now? The installation will stay as it is.</source>
        <translation>The update is still running. Stop it now? The installation will stay as it is.</translation>
    </message>
    <message>
        <source>Install the downloaded files: %1</source>
        <translation>Install the downloaded files: %1</translation>
    </message>
    <message>
        <source>Installed: %1</source>
        <translation>Installed: %1</translation>
    </message>
    <message>
        <source>Not everything could be recovered: %1</source>
        <translation>Not everything could be recovered: %1</translation>
    </message>
    <message>
        <source>The suite was not changed and can be used as before. The log is %1.</source>
        <translation>The suite was not changed and can be used as before. The log is %1.</translation>
    </message>
    <message>
        <source>The suite was not changed and can be used as before.</source>
        <translation>The suite was not changed and can be used as before.</translation>
    </message>
    <message>
        <source>The web ini file is wrong, please contact %1, %2</source>
        <translation>The web ini file is wrong, please contact %1, %2</translation>
    </message>
    <message>
        <source>The URL names no file to store: %1</source>
        <translation>The URL names no file to store: %1</translation>
    </message>
    <message>
        <source>Download failed: %1 (%2)</source>
        <translation>Download failed: %1 (%2)</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 of %2</translation>
    </message>
    <message>
        <source>is not a number of bytes</source>
        <translation>is not a number of bytes</translation>
    </message>
    <message>
        <source>the partial file could not be read back: %1</source>
        <translation>the partial file could not be read back: %1</translation>
    </message>
    <message>
        <source>it is shorter than what was written</source>
        <translation>it is shorter than what was written</translation>
    </message>
    <message>
        <source>the kept copy %1 cannot be read</source>
        <translation>the kept copy %1 cannot be read</translation>
    </message>
    <message>
        <source>Install failed: %1</source>
        <translation>Install failed: %1</translation>
    </message>
    <message>
        <source>Repaired: %1 files differed from the published edition.</source>
        <translation>Repaired: %1 files differed from the published edition.</translation>
    </message>
    <message>
        <source>Summary: edition %1 repaired, %2 files replaced, %3 bytes fetched, %4 s, main program started: %5.</source>
        <translation>Summary: edition %1 repaired, %2 files replaced, %3 bytes fetched, %4 s, main program started: %5.</translation>
    </message>
    <message>
        <source>The kept copy of the web ini has changed; it is fetched again.</source>
        <translation>The kept copy of the web ini has changed; it is fetched again.</translation>
    </message>
    <message>
        <source>The web ini has not changed since it was last fetched.</source>
        <translation>The web ini has not changed since it was last fetched.</translation>
    </message>
    <message>
        <source>Repair: every file is compared with the published edition %1.</source>
        <translation>Repair: every file is compared with the published edition %1.</translation>
    </message>
    <message>
        <source>the server sent another part of the file than the one asked for</source>
        <translation>the server sent another part of the file than the one asked for</translation>
    </message>
    <message>
        <source>the server sent the whole file where only its rest was asked for</source>
        <translation>the server sent the whole file where only its rest was asked for</translation>
    </message>
    <message>
        <source>%1 was fetched by an earlier run and is used as it is.</source>
        <translation>%1 was fetched by an earlier run and is used as it is.</translation>
    </message>
    <message>
        <source>The resumed file %1 does not match the web ini; it is fetched again, whole.</source>
        <translation>The resumed file %1 does not match the web ini; it is fetched again, whole.</translation>
    </message>
    <message>
        <source>%1 · %2/s</source>
        <translation>%1 · %2/s</translation>
    </message>
    <message>
        <source>File %1 comes as a patch of the installed copy: %2 bytes.</source>
        <translation>File %1 comes as a patch of the installed copy: %2 bytes.</translation>
    </message>
    <message>
        <source>File %1 comes compressed: %2 bytes.</source>
        <translation>File %1 comes compressed: %2 bytes.</translation>
    </message>
    <message>
        <source>it could not be requested</source>
        <translation>it could not be requested</translation>
    </message>
    <message>
        <source>The patch for file %1 cannot be used (%2); the whole file is fetched instead.</source>
        <translation>The patch for file %1 cannot be used (%2); the whole file is fetched instead.</translation>
    </message>
    <message>
        <source>The compressed file %1 cannot be used (%2); the plain file is fetched instead.</source>
        <translation>The compressed file %1 cannot be used (%2); the plain file is fetched instead.</translation>
    </message>
    <message>
        <source>the rebuilt file does not match the web ini</source>
        <translation>the rebuilt file does not match the web ini</translation>
    </message>
    <message>
        <source>the compressed file is damaged: %1</source>
        <translation>the compressed file is damaged: %1</translation>
    </message>
    <message>
        <source>the compressed file ends too soon</source>
        <translation>the compressed file ends too soon</translation>
    </message>
    <message>
        <source>the installed file is too large to be patched</source>
        <translation>the installed file is too large to be patched</translation>
    </message>
    <message>
        <source>the patch is larger than a patch may be</source>
        <translation>the patch is larger than a patch may be</translation>
    </message>
    <message>
        <source>the patch does not tell the size of its file, or it is too large</source>
        <translation>the patch does not tell the size of its file, or it is too large</translation>
    </message>
    <message>
        <source>the file cannot be rebuilt from the installed copy: %1</source>
        <translation>the file cannot be rebuilt from the installed copy: %1</translation>
    </message>
    <message>
        <source>the patch is damaged: %1</source>
        <translation>the patch is damaged: %1</translation>
    </message>
    <message>
        <source>the patch rebuilt a file of another size</source>
        <translation>the patch rebuilt a file of another size</translation>
    </message>
    <message>
        <source>differs only in case from an earlier entry</source>
        <translation>differs only in case from an earlier entry</translation>
    </message>
    <message>
        <source>The </source>
        <translation>The </translation>
    </message>
    <message>
        <source>WARNING</source>
        <translation>WARNING</translation>
    </message>
    <message>
        <source>Download file </source>
        <translation>Download file </translation>
    </message>
    <message>
        <source>Main dir in: </source>
        <translation>Main dir in: </translation>
    </message>
    <message>
        <source>Treat: </source>
        <translation>Treat: </translation>
    </message>
    <message>
        <source> successful.</source>
        <translation> successful.</translation>
    </message>
    <message>
        <source> failed.</source>
        <translation> failed.</translation>
    </message>
    <message>
        <source>The log of an earlier run that ended before saving it was kept as %1.</source>
        <translation>The log of an earlier run that ended before saving it was kept as %1.</translation>
    </message>
    <message>
        <source>The log of an earlier run could not be kept: %1</source>
        <translation>The log of an earlier run could not be kept: %1</translation>
    </message>
    <message>
        <source>The lines of this run cannot be kept until the log is saved: %1</source>
        <translation>The lines of this run cannot be kept until the log is saved: %1</translation>
    </message>
    <message>
        <source>The log could not be written to %1: %2</source>
        <translation>The log could not be written to %1: %2</translation>
    </message>
    <message>
        <source>The web ini file is linked to: </source>
        <translation>The web ini file is linked to: </translation>
    </message>
    <message>
        <source>Temp dir to get the downloaded files is not existing at: </source>
        <translation>Temp dir to get the downloaded files is not existing at: </translation>
    </message>
    <message>
        <source>Target ini path:  </source>
        <translation>Target ini path:  </translation>
    </message>
    <message>
        <source>Update file check...start at (current/total): </source>
        <translation>Update file check...start at (current/total): </translation>
    </message>
    <message>
        <source>the staged file %1 is not a regular file</source>
        <translation>the staged file %1 is not a regular file</translation>
    </message>
    <message>
        <source>it names %1, which is not a file of the installation</source>
        <translation>it names %1, which is not a file of the installation</translation>
    </message>
    <message>
        <source>it names %1 as a staged file, outside the staging area</source>
        <translation>it names %1 as a staged file, outside the staging area</translation>
    </message>
    <message>
        <source>it names %1 as a kept copy, outside the staging area</source>
        <translation>it names %1 as a kept copy, outside the staging area</translation>
    </message>
    <message>
        <source>it names %1 as a directory it made, outside the installation</source>
        <translation>it names %1 as a directory it made, outside the installation</translation>
    </message>
    <message>
        <source>the rest of the partial file was refused: %1</source>
        <translation>the rest of the partial file was refused: %1</translation>
    </message>
    <message>
        <source>The partial file of %1 holds more than the file; it is fetched again from its first byte.</source>
        <translation>The partial file of %1 holds more than the file; it is fetched again from its first byte.</translation>
    </message>
    <message>
        <source>The rest of the partial file %1 was refused (%2); it is fetched again from its first byte.</source>
        <translation>The rest of the partial file %1 was refused (%2); it is fetched again from its first byte.</translation>
    </message>
    <message>
        <source>A lock left by an updater that did not finish was removed: %1</source>
        <translation>A lock left by an updater that did not finish was removed: %1</translation>
    </message>
    <message>
        <source>A lock that names no updater was removed: %1</source>
        <translation>A lock that names no updater was removed: %1</translation>
    </message>
    <message>
        <source>An interrupted update left a journal that is not followed (%1); every file is checked again.</source>
        <translation>An interrupted update left a journal that is not followed (%1); every file is checked again.</translation>
    </message>
    <message>
        <source>the compressed file decodes to more than the %1 bytes of its file</source>
        <translation>the compressed file decodes to more than the %1 bytes of its file</translation>
    </message>
    <message>
        <source>Not enough free space on %1: the update needs %2 MB, %3 MB are free.</source>
        <translation>Not enough free space on %1: the update needs %2 MB, %3 MB are free.</translation>
    </message>
    <message>
        <source>The updater cannot write to %1 (%2). Run it as a user who may change the installation.</source>
        <translation>The updater cannot write to %1 (%2). Run it as a user who may change the installation.</translation>
    </message>
    <message>
        <source>The files fetched for the update were removed: %1 MB freed.</source>
        <translation>The files fetched for the update were removed: %1 MB freed.</translation>
    </message>
    <message>
        <source>The files fetched so far are kept for the next try: %1 MB in %2.</source>
        <translation>The files fetched so far are kept for the next try: %1 MB in %2.</translation>
    </message>
    <message>
        <source>the staging area cannot be prepared</source>
        <translation>the staging area cannot be prepared</translation>
    </message>
    <message>
        <source>Not enough free space</source>
        <translation>Not enough free space</translation>
    </message>
    <message>
        <source>there is not enough free space</source>
        <translation>there is not enough free space</translation>
    </message>
    <message>
        <source>the installation cannot be written</source>
        <translation>the installation cannot be written</translation>
    </message>
    <message>
        <source>Download file %1 could not be started: %2 from %3 (%4).</source>
        <translation>Download file %1 could not be started: %2 from %3 (%4).</translation>
    </message>
    <message>
        <source>download file %1 could not be started</source>
        <translation>download file %1 could not be started</translation>
    </message>
    <message>
        <source>Download file %1 failed: %2 from %3 (%4).</source>
        <translation>Download file %1 failed: %2 from %3 (%4).</translation>
    </message>
    <message>
        <source>download file %1 failed</source>
        <translation>download file %1 failed</translation>
    </message>
    <message>
        <source>the downloaded file %1 does not match the web ini</source>
        <translation>the downloaded file %1 does not match the web ini</translation>
    </message>
    <message>
        <source>Download file %1 failed: %2 cannot be kept (%3).</source>
        <translation>Download file %1 failed: %2 cannot be kept (%3).</translation>
    </message>
    <message>
        <source>the files could not be installed</source>
        <translation>the files could not be installed</translation>
    </message>
    <message>
        <source>The update could not be completed because %1. The installation was not changed.</source>
        <translation>The update could not be completed because %1. The installation was not changed.</translation>
    </message>
    <message>
        <source>Current download</source>
        <translation>Current download</translation>
    </message>
    <message>
        <source>How much of the files being downloaded has arrived.</source>
        <translation>How much of the files being downloaded has arrived.</translation>
    </message>
    <message>
        <source>Whole update</source>
        <translation>Whole update</translation>
    </message>
    <message>
        <source>How much of the update is done.</source>
        <translation>How much of the update is done.</translation>
    </message>
    <message>
        <source>Messages</source>
        <translation>Messages</translation>
    </message>
    <message>
        <source>Every step of the update, one time-stamped line each.</source>
        <translation>Every step of the update, one time-stamped line each.</translation>
    </message>
    <message>
        <source>Address to download</source>
        <translation>Address to download</translation>
    </message>
    <message>
        <source>An http or https address that the Download button fetches.</source>
        <translation>An http or https address that the Download button fetches.</translation>
    </message>
    <message>
        <source>Downloads the address into the Download folder.</source>
        <translation>Downloads the address into the Download folder.</translation>
    </message>
    <message>
        <source>Empties the messages.</source>
        <translation>Empties the messages.</translation>
    </message>
    <message>
        <source>Shows the folder of the last download.</source>
        <translation>Shows the folder of the last download.</translation>
    </message>
    <message>
        <source>%1 s left</source>
        <translation>%1 s left</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>%1 min left</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>%1 h %2 min left</translation>
    </message>
    <message>
        <source>must be a whole number from 0 to 100</source>
        <translation>must be a whole number from 0 to 100</translation>
    </message>
    <message>
        <source>cannot keep the old copy of %1</source>
        <translation>cannot keep the old copy of %1</translation>
    </message>
    <message>
        <source>cannot keep the previous edition in %1</source>
        <translation>cannot keep the previous edition in %1</translation>
    </message>
    <message>
        <source>no earlier edition is kept on this installation</source>
        <translation>no earlier edition is kept on this installation</translation>
    </message>
    <message>
        <source>the earlier edition kept on this installation cannot be used (%1)</source>
        <translation>the earlier edition kept on this installation cannot be used (%1)</translation>
    </message>
    <message>
        <source>its record cannot be read</source>
        <translation>its record cannot be read</translation>
    </message>
    <message>
        <source>its editions are not editions</source>
        <translation>its editions are not editions</translation>
    </message>
    <message>
        <source>it names %1 as the main program</source>
        <translation>it names %1 as the main program</translation>
    </message>
    <message>
        <source>the old copy of %1 is missing</source>
        <translation>the old copy of %1 is missing</translation>
    </message>
    <message>
        <source>it names %1, which is not a folder of the installation</source>
        <translation>it names %1, which is not a folder of the installation</translation>
    </message>
    <message>
        <source>it holds nothing</source>
        <translation>it holds nothing</translation>
    </message>
    <message>
        <source>the kept edition %1 was replaced by %2, but %3 is installed</source>
        <translation>the kept edition %1 was replaced by %2, but %3 is installed</translation>
    </message>
    <message>
        <source>Rolling back from edition %1 to edition %2.</source>
        <translation>Rolling back from edition %1 to edition %2.</translation>
    </message>
    <message>
        <source>the old copy of %1 cannot be read</source>
        <translation>the old copy of %1 cannot be read</translation>
    </message>
    <message>
        <source>the old copy of %1 is damaged</source>
        <translation>the old copy of %1 is damaged</translation>
    </message>
    <message>
        <source>Edition %1 could not be recorded as rolled back (%2): the next update may take it again.</source>
        <translation>Edition %1 could not be recorded as rolled back (%2): the next update may take it again.</translation>
    </message>
    <message>
        <source>Rolled back to edition %1: %2 files put back, %3 files removed. Edition %4 waits for a newer edition.</source>
        <translation>Rolled back to edition %1: %2 files put back, %3 files removed. Edition %4 waits for a newer edition.</translation>
    </message>
    <message>
        <source>An interrupted roll back was completed: %1 files put back or removed; edition %2 waits for a newer edition.</source>
        <translation>An interrupted roll back was completed: %1 files put back or removed; edition %2 waits for a newer edition.</translation>
    </message>
    <message>
        <source>Summary: edition %1 rolled back to %2, %3 files put back or removed, %4 s, main program started: %5.</source>
        <translation>Summary: edition %1 rolled back to %2, %3 files put back or removed, %4 s, main program started: %5.</translation>
    </message>
    <message>
        <source>Summary: edition %1 stays installed, %2 is not taken now, nothing replaced, %3 bytes fetched, %4 s.</source>
        <translation>Summary: edition %1 stays installed, %2 is not taken now, nothing replaced, %3 bytes fetched, %4 s.</translation>
    </message>
    <message>
        <source>Nothing was rolled back: %1.</source>
        <translation>Nothing was rolled back: %1.</translation>
    </message>
    <message>
        <source>Edition %1 was rolled back on this installation; it waits for a newer edition.</source>
        <translation>Edition %1 was rolled back on this installation; it waits for a newer edition.</translation>
    </message>
    <message>
        <source>Edition %1 is being released gradually; this installation receives it later.</source>
        <translation>Edition %1 is being released gradually; this installation receives it later.</translation>
    </message>
    <message>
        <source>The previous edition could not be kept: %1</source>
        <translation>The previous edition could not be kept: %1</translation>
    </message>
</context>
</TS>
