// ostrel-ctl account: the PSN account id that sessions name, set on its own in
// the store the launcher keeps it in, for consoles linked without one.
#include <cstdio>
#include <string>

#include "account_id.h"
#include "ctl.h"
#include "links.h"
#include "platform/hex.h"

namespace ctl {

namespace {

// Goes to standard error; cmd_account pairs it with exit status 2.
void usage() {
  std::fputs(
      "usage: ostrel-ctl account ID [--store FILE]\n"
      "  ID  the PSN account id: 16 hexadecimal digits, or its 12-character Base64 form ending with \"=\"\n"
      "      (as the launcher's link screen takes it)\n",
      stderr);
}

}  // namespace

// Sixteen characters that are all hex digits become the eight bytes directly. Anything else,
// including sixteen characters that are not all hex, is handed to DecodeAccountId for the Base64
// form.
std::optional<std::array<std::uint8_t, 8>> parse_account_id(const std::string& text) {
  std::array<std::uint8_t, 8> id{};
  if (text.size() == 16 && platform::hex_decode_exact(text, id)) return id;
  return corvane::DecodeAccountId(text);
}

// Prints the hint only while the opened store has account_id_set false.
void tell_when_no_account(Links& links) {
  if (links.store().account_id_set) return;
  std::printf(
      "no PSN account id is kept, and playing needs one: add it with \"ostrel-ctl account ID\" "
      "(16 hexadecimal digits, or the Base64 form ending with \"=\"), or on the launcher's link screen\n");
}

int cmd_account(Args& args) {
  const std::string store_path = args.take_option("--store").value_or("");
  // Exactly one positional argument is accepted; none or several leave id empty, so usage is
  // shown.
  const auto id = args.rest.size() == 1 ? parse_account_id(args.rest[0]) : std::nullopt;
  if (!id) {
    usage();
    return 2;
  }
  Links links(store_path);
  std::string error;
  if (!open_links(links, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // Any id kept before is replaced. The set flag has to go with it for later commands to use the
  // id.
  links.store().account_id = *id;
  links.store().account_id_set = true;
  if (!links.save(&error)) {
    std::fprintf(stderr, "the account id could not be kept: %s\n", error.c_str());
    return 1;
  }
  std::printf("PSN account id kept in %s for the %zu linked console%s\n", links.path().c_str(),
              links.store().consoles.size(), links.store().consoles.size() == 1 ? "" : "s");
  return 0;
}

}  // namespace ctl
