// The subcommands of linkmondctl, one file each. main.cpp only registers them.
//
// A command reports failure by printing its message to stderr and throwing
// CLI::RuntimeError with the exit code.
#pragma once

#include <CLI/CLI.hpp>

void addStatusCommand(CLI::App& app);
