// ostrel-ctl: a small command-line client of ostrel-engine.
#include <cstdio>
#include <cstring>

#include "ctl.h"

namespace {

void usage() {
  std::fputs(
      "usage: ostrel-ctl [--engine PATH] COMMAND [options]\n"
      "commands:\n"
      "  hello                          start the engine and print its version\n"
      "  probe [--size B] [--count N]   PipeProbe round trips and the pipe's throughput\n"
      "  search [--address IPV4]... [--duration S]\n"
      "                                 search for consoles and print them as they change\n"
      "  wake --key KEY [--address IPV4] [--mac MAC] [--ps4]\n"
      "                                 wake a console from rest mode\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  ctl::Args args;
  std::string command;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      args.engine = argv[++i];
    } else if (command.empty()) {
      command = argv[i];
    } else {
      args.rest.emplace_back(argv[i]);
    }
  }
  if (command == "hello") return ctl::cmd_hello(args);
  if (command == "probe") return ctl::cmd_probe(args);
  if (command == "search") return ctl::cmd_search(args);
  if (command == "wake") return ctl::cmd_wake(args);
  usage();
  return 2;
}
