// The subcommands of `brisan`. Each takes the arguments after its name and
// returns the exit code; errors are thrown as UsageError or Failure.
#pragma once

namespace brisan_tool {

int MedianCommand(int argc, char** argv);
int BlurCommand(int argc, char** argv);
int ConvolveCommand(int argc, char** argv);
int DiffuseCommand(int argc, char** argv);
int DemoCommand(int argc, char** argv);
int InfoCommand(int argc, char** argv);

}  // namespace brisan_tool
