@echo off
rem Lets the instrument's BOOTP request (UDP port 67) in to station.exe in
rem this folder. Run it once, as administrator. (The service that
rem install-service.cmd installs has a rule of its own, "station service
rem BOOTP".)
netsh advfirewall firewall add rule name="station BOOTP" dir=in action=allow protocol=UDP localport=67 program="%~dp0station.exe" enable=yes
set status=%errorlevel%
pause
exit /b %status%
