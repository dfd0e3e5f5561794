@echo off
rem Lets the instrument's BOOTP request (UDP port 67) in to station.exe in
rem this folder. Run it once, as administrator.
netsh advfirewall firewall add rule name="station BOOTP" dir=in action=allow protocol=UDP localport=67 program="%~dp0station.exe" enable=yes
