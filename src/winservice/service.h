// The Windows service, a host of its own above the run: a command to
// install it, one to remove it, and the service itself, which runs the tool
// as a fresh child process for each run and keeps a log of their
// transcripts. Windows only.
#pragma once

// True for the arguments that belong here rather than to a run.
bool is_service_command(const char* arg);

// --install-service [options], --uninstall-service, or --service [options]
// (the service manager's own start). Returns the exit status.
int service_command(int argc, char** argv);
