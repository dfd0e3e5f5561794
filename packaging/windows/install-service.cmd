@echo off
rem Installs station.exe as the Windows service "station", which serves the
rem instrument at every power-on with nobody logged on and logs each run.
rem Its arguments go to every run, for example
rem   install-service.cmd --instrument-mac 00-1B-44-11-3A-B7 --instrument-name lab-07
rem Run it as administrator: right-click, "Run as administrator", or from a
rem console opened as administrator to give options. Without the right,
rem station.exe says so itself.
"%~dp0station.exe" --install-service %*
set status=%errorlevel%
pause
exit /b %status%
