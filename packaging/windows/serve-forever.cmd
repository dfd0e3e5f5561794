@echo off
rem Starts station.exe again after each run, so that the instrument is served
rem at every power-on. Its arguments go to every run, for example
rem   serve-forever.cmd --instrument-mac 00-1B-44-11-3A-B7 --instrument-name lab-07
rem Close this window, or press Ctrl+C, to stop.
:again
"%~dp0station.exe" %*
echo.
rem A short pause between runs (ping waits about a second between its echoes).
ping -n 3 127.0.0.1 >nul
goto again
