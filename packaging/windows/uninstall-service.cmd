@echo off
rem Stops and removes the Windows service "station" and its firewall rule.
rem The log stays. Run it as administrator.
net session >nul 2>&1
if errorlevel 1 (
    echo Removing the service needs administrator rights: right-click uninstall-service.cmd and choose
    echo "Run as administrator".
    pause
    exit /b 1
)
"%~dp0station.exe" --uninstall-service %*
set status=%errorlevel%
pause
exit /b %status%
