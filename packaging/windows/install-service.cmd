@echo off
rem Installs station.exe as the Windows service "station", which serves the
rem instrument as a lab of one, every power-on and its time requests, with
rem nobody logged on, and logs what it does. Its arguments go to the lab,
rem for example
rem   install-service.cmd --instrument-mac 00-1B-44-11-3A-B7 --instrument-name lab-07
rem Run it as administrator: right-click, "Run as administrator", or from a
rem console opened as administrator to give options. Without the right,
rem station.exe says so itself.
"%~dp0station.exe" --install-service %*
set status=%errorlevel%
pause
exit /b %status%
