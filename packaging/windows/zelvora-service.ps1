<#
.SYNOPSIS
Installs, starts, stops and removes zelvora-helper.exe as the Windows service
"ZelvoraHelperService". Run from an elevated PowerShell.

.DESCRIPTION
  install    copies zelvora-helper.exe to -InstallDir, creates the service
             (own process, automatic start, LocalSystem), sets failure actions
             that restart it, and starts it
  start      sets the restart failure actions and starts the service
  stop       removes the restart failure actions, sends the stop control and
             waits for the service process to end
  uninstall  stops the service as above, deletes it and removes -InstallDir

The service ends its process at once when told to stop, without reporting a
stopped state. The service control manager therefore counts a stop as an
unexpected end and would run the restart actions; "stop" and "uninstall"
remove those actions first, and "start" puts them back.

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

function Invoke-Sc {
  & sc.exe @args | Out-Null
  if ($LASTEXITCODE -ne 0) { throw "sc.exe $($args -join ' ') failed with exit code $LASTEXITCODE" }
}

function Set-RestartActions {
  # Restart after 5 s, 10 s and then every 60 s; forget failures after a day.
  Invoke-Sc failure $Name reset= 86400 actions= restart/5000/restart/10000/restart/60000
}

function Clear-RestartActions {
  Invoke-Sc failure $Name reset= 0 actions= none/0/none/0/none/0
}

function Stop-HelperService {
  $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='$Name'"
  if ($null -eq $service) { throw "$Name is not installed" }
  Clear-RestartActions
  if ($service.State -eq 'Stopped') { return }
  $processId = $service.ProcessId
  # The process ends inside the stop control, so sc.exe reports the broken
  # connection (109); the end of the process is what counts.
  & sc.exe stop $Name | Out-Null
  if ($processId -gt 0) { Wait-Process -Id $processId -Timeout 60 -ErrorAction SilentlyContinue }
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
    New-Item -ItemType Directory -Force -Path $InstallDir | Out-Null
    $target = Join-Path $InstallDir 'zelvora-helper.exe'
    Copy-Item -LiteralPath $Executable -Destination $target -Force
    New-Service -Name $Name -BinaryPathName "`"$target`"" -DisplayName 'Zelvora helper service' `
      -Description 'Launches the one pinned helper program on request (HTTP on 127.0.0.1:47890).' `
      -StartupType Automatic | Out-Null
    Set-RestartActions
    Start-Service -Name $Name
    Write-Host "$Name installed from $target and started"
  }
  'start' {
    Set-RestartActions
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
    if (Test-Path -LiteralPath $InstallDir) { Remove-Item -LiteralPath $InstallDir -Recurse -Force }
    Write-Host "$Name removed"
  }
}
