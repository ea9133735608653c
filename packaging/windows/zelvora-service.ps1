<#
.SYNOPSIS
Installs, starts, stops and removes zelvora-helper.exe as the Windows service
"ZelvoraHelperService" without the MSI. Run from an elevated PowerShell.

.DESCRIPTION
  install    creates -InstallDir (it must not exist yet) with an ACL of its
             own, copies zelvora-helper.exe into it (and the demo child
             zelvora-helper-child.exe when it lies beside the executable),
             creates the service (own process, automatic start, LocalSystem,
             restarted on failure) and starts it
  start      starts the service
  stop       stops the service and waits for its process to end
  uninstall  stops and deletes the service, then removes the files install
             put into -InstallDir and the folder itself when nothing else is
             left in it

The folder is created with its ACL, not given its parent's first:
Administrators and SYSTEM have full control, Users read and execute, and
inheritance is off. The service refuses to run from a folder others can
change.
install refuses a folder that already exists, since it did not create it and
cannot vouch for who may write there. It records the files it installed in
zelvora-service.installed in that folder; uninstall removes only those, and
touches no folder without that record.

The service answers the stop control and reports itself stopped, so a stop
is never counted as a failure: the restart-on-failure actions set at install
stay in place for every stop.

.EXAMPLE
powershell -ExecutionPolicy Bypass -File zelvora-service.ps1 install -Executable .\zelvora-helper.exe
#>
param(
  [Parameter(Mandatory = $true, Position = 0)]
  [ValidateSet('install', 'start', 'stop', 'uninstall')]
  [string]$Action,
  [string]$Executable = (Join-Path $PSScriptRoot 'zelvora-helper.exe'),
  [string]$InstallDir = (Join-Path $env:ProgramFiles 'Zelvora')
)

$ErrorActionPreference = 'Stop'
$Name = 'ZelvoraHelperService'
$Record = 'zelvora-service.installed'

function Invoke-Sc {
  & sc.exe @args | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "sc.exe $($args -join ' ') failed with exit code $LASTEXITCODE" }
}

# Creates the folder with its final ACL in the one call that makes it, so it
# never has its parent's ACL, not even for a moment: owner Administrators;
# Administrators and SYSTEM full control; Users read and execute; nothing
# inherited from the parent folder (P). Well-known SIDs, so the names'
# language does not matter. Fails when the folder exists already, whoever
# made it in the meantime.
function New-InstallDir([string]$Path) {
  if (-not ('Zelvora.Native' -as [type])) {
    Add-Type -Namespace Zelvora -Name Native -MemberDefinition @'
[System.Runtime.InteropServices.StructLayout(System.Runtime.InteropServices.LayoutKind.Sequential)]
public struct SECURITY_ATTRIBUTES { public int nLength; public System.IntPtr lpSecurityDescriptor; public int bInheritHandle; }
[System.Runtime.InteropServices.DllImport("kernel32.dll", CharSet = System.Runtime.InteropServices.CharSet.Unicode, SetLastError = true)]
public static extern bool CreateDirectoryW(string path, ref SECURITY_ATTRIBUTES attributes);
'@
  }
  $sddl = 'O:BAD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)'
  $descriptor = New-Object System.Security.AccessControl.RawSecurityDescriptor($sddl)
  $bytes = New-Object byte[] $descriptor.BinaryLength
  $descriptor.GetBinaryForm($bytes, 0)
  $memory = [System.Runtime.InteropServices.Marshal]::AllocHGlobal($bytes.Length)
  try {
    [System.Runtime.InteropServices.Marshal]::Copy($bytes, 0, $memory, $bytes.Length)
    $attributes = New-Object Zelvora.Native+SECURITY_ATTRIBUTES
    $attributes.nLength = [System.Runtime.InteropServices.Marshal]::SizeOf($attributes)
    $attributes.lpSecurityDescriptor = $memory
    if (-not [Zelvora.Native]::CreateDirectoryW($Path, [ref]$attributes)) {
      $code = [System.Runtime.InteropServices.Marshal]::GetLastWin32Error()
      throw "cannot create ${Path}: $((New-Object System.ComponentModel.Win32Exception($code)).Message) (error $code)"
    }
  } finally {
    [System.Runtime.InteropServices.Marshal]::FreeHGlobal($memory)
  }
}

function Stop-HelperService {
  $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='$Name'"
  if ($null -eq $service) { throw "$Name is not installed" }
  if ($service.State -eq 'Stopped') { return }
  $processId = $service.ProcessId
  Stop-Service -Name $Name
  if ($processId -gt 0) { Wait-Process -Id $processId -Timeout 60 -ErrorAction SilentlyContinue }
}

function Remove-InstalledFiles {
  $recordPath = Join-Path $InstallDir $Record
  if (-not (Test-Path -LiteralPath $recordPath -PathType Leaf)) {
    if (Test-Path -LiteralPath $InstallDir) { Write-Warning "$InstallDir has no ${Record}: left as it is" }
    return
  }
  foreach ($file in Get-Content -LiteralPath $recordPath) {
    $path = Join-Path $InstallDir $file
    if (Test-Path -LiteralPath $path -PathType Leaf) { Remove-Item -LiteralPath $path -Force }
  }
  Remove-Item -LiteralPath $recordPath -Force
  if (@(Get-ChildItem -LiteralPath $InstallDir -Force).Count -eq 0) {
    Remove-Item -LiteralPath $InstallDir -Force
  } else {
    Write-Warning "$InstallDir holds files this script did not install: folder kept"
  }
}

$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())
if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {
  throw 'Run this script from an elevated PowerShell (Run as administrator).'
}

switch ($Action) {
  'install' {
    if (Get-Service -Name $Name -ErrorAction SilentlyContinue) {
      throw "$Name is already installed; run '$($MyInvocation.MyCommand.Name) uninstall' first"
    }
    if (-not (Test-Path -LiteralPath $Executable -PathType Leaf)) { throw "no such file: $Executable" }
    if (Test-Path -LiteralPath $InstallDir) {
      throw "$InstallDir already exists; this script installs only into a folder it creates"
    }
    New-InstallDir $InstallDir
    $files = @('zelvora-helper.exe')
    Copy-Item -LiteralPath $Executable -Destination (Join-Path $InstallDir 'zelvora-helper.exe')
    $child = Join-Path (Split-Path -Parent $Executable) 'zelvora-helper-child.exe'
    if (Test-Path -LiteralPath $child -PathType Leaf) {
      Copy-Item -LiteralPath $child -Destination (Join-Path $InstallDir 'zelvora-helper-child.exe')
      $files += 'zelvora-helper-child.exe'
    }
    Set-Content -LiteralPath (Join-Path $InstallDir $Record) -Value $files
    $target = Join-Path $InstallDir 'zelvora-helper.exe'
    New-Service -Name $Name -BinaryPathName "`"$target`"" -DisplayName 'Zelvora helper service' `
      -Description 'Launches the one pinned helper program on request (HTTP on 127.0.0.1:47890).' `
      -StartupType Automatic | Out-Null
    # Restart after 5 s, 10 s and then every 60 s; forget failures after a day.
    Invoke-Sc failure $Name reset= 86400 actions= restart/5000/restart/10000/restart/60000
    Start-Service -Name $Name
    Write-Host "$Name installed in $InstallDir and started"
  }
  'start' {
    Start-Service -Name $Name
    Write-Host "$Name started"
  }
  'stop' {
    Stop-HelperService
    Write-Host "$Name stopped"
  }
  'uninstall' {
    if (Get-Service -Name $Name -ErrorAction SilentlyContinue) {
      Stop-HelperService
      Invoke-Sc delete $Name
    }
    Remove-InstalledFiles
    Write-Host "$Name removed"
  }
}
