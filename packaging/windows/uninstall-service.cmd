@echo off
rem Stops and removes the Windows service "station" and its firewall rule.
rem The log stays. Run it as administrator: without the right, station.exe
rem says so itself.
"%~dp0station.exe" --uninstall-service %*
set status=%errorlevel%
pause
exit /b %status%
