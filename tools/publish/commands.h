#pragma once
// The sub-commands of brindel-publish, one per file, dispatched by main.cpp. Each takes the
// arguments after its own name and returns the exit status: 0 success, 1 failure (message on
// standard error), 2 a malformed command line (message and usage on standard error).
#include <string>
#include <vector>

int cmdInit(const std::vector<std::string>& args);
int cmdClient(const std::vector<std::string>& args);
int cmdSampleClient(const std::vector<std::string>& args);
int cmdLauncher(const std::vector<std::string>& args);
int cmdNews(const std::vector<std::string>& args);
