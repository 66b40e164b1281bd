// ostrel-ctl: a small command-line client of ostrel-engine.
#include <cstdio>
#include <cstring>

#include "ctl.h"

namespace {

// Usage goes to stderr; main returns 2 after printing it, for a missing or unknown command.
void usage() {
  std::fputs(
      "usage: ostrel-ctl [--engine PATH] COMMAND [options]\n"
      "commands:\n"
      "  hello                          start the engine and print its version\n"
      "  probe [--size B] [--count N]   PipeProbe round trips and the pipe's throughput\n"
      "  search [--address IPV4]... [--duration S]\n"
      "                                 search for consoles and print them as they change\n"
      "  wake [--key KEY] [--address IPV4] [--mac MAC] [--ps4]\n"
      "                                 wake a console from rest mode (a linked one without --key)\n"
      "  link ADDRESS PIN [--target N | --ps4] [--account HEX16] [--store FILE]\n"
      "                                 link a console by the code it shows and keep its keys\n"
      "  links [--store FILE]           list the linked consoles\n"
      "  account ID [--store FILE]      keep the PSN account id that playing needs (16 hex digits or Base64)\n"
      "  play NAME|ADDRESS [--height H] [--fps F] [--bitrate K] [--codec h264|hevc|hevc-hdr] [--seconds S]\n"
      "       [--record FILE] [--pin PIN] [--input FILE] [--rest] [--store FILE]\n"
      "                                 play a linked console: progress, statistics, recording\n"
      "                                 (ostrel-ctl play with no console prints the --input line form)\n"
      "  psn sign-in [--redirect URL] | psn sign-out | psn status   [--folder DIR]\n"
      "                                 the PlayStation Network sign-in internet play needs (the launcher's psn.dat)\n"
      "the linked consoles are the launcher's (registration.dat in its data folder, or --store FILE);\n"
      "links an earlier ostrel-ctl kept in links.dat are moved there on first use\n",
      stderr);
}

}  // namespace

// --engine PATH is taken wherever it appears, even after the command; the first other word is the
// command and every later word goes to rest for the command's own parsing. Example: "ostrel-ctl
// links --store f --engine e" gives command links, rest {--store, f} and engine e.
int main(int argc, char** argv) {
  ctl::Args args;
  std::string command;
  for (int i = 1; i < argc; i++) {
    // A final --engine with no value after it falls through and becomes the command or a rest
    // word.
    if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      args.engine = argv[++i];
    } else if (command.empty()) {
      command = argv[i];
    } else {
      args.rest.emplace_back(argv[i]);
    }
  }
  // Each command's return value is the process exit status; matching is exact and case-sensitive.
  if (command == "hello") return ctl::cmd_hello(args);
  if (command == "probe") return ctl::cmd_probe(args);
  if (command == "search") return ctl::cmd_search(args);
  if (command == "wake") return ctl::cmd_wake(args);
  if (command == "link") return ctl::cmd_link(args);
  if (command == "links") return ctl::cmd_links(args);
  if (command == "account") return ctl::cmd_account(args);
  if (command == "play") return ctl::cmd_play(args);
  if (command == "psn") return ctl::cmd_psn(args);
  // Reached also with no arguments at all, since the command is then empty.
  usage();
  return 2;
}
