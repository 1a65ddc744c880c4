// LineEditor on any keys under any editing keys and modes. What is shown
// must never change what is read: a shown and a hidden read of the same keys
// agree step by step, a hidden read shows nothing, and no read grows past
// its cap. With every editing key disabled and no translation, the editor
// reads the keys exactly as typed and shows them as they are.
#include <termios.h>

#include <array>
#include <string>

#include "cli/line_editor.h"
#include "fuzz_common.h"

using namespace pellucor;

namespace {

constexpr std::size_t kHeader = 11;
constexpr std::size_t kCap = 64;

LineRules rules_from(const std::uint8_t* h) {
  termios t{};
  constexpr std::array<tcflag_t, 8> local = {IEXTEN, ECHO, ECHONL, ECHOE, ECHOK, ECHOKE, ECHOCTL, ECHOPRT};
  constexpr std::array<tcflag_t, 4> input = {IUTF8, ICRNL, INLCR, IGNCR};
  for (std::size_t i = 0; i < local.size(); ++i) {
    if ((h[0] >> i) & 1) t.c_lflag |= local[i];
  }
  for (std::size_t i = 0; i < input.size(); ++i) {
    if ((h[1] >> i) & 1) t.c_iflag |= input[i];
  }
  constexpr std::array<int, 8> keys = {VERASE, VKILL, VWERASE, VLNEXT, VREPRINT, VEOF, VEOL, VEOL2};
  for (std::size_t i = 0; i < keys.size(); ++i) t.c_cc[keys[i]] = h[2 + i];
  return LineRules::from_modes(t);
}

struct Read {
  SecureString text;
  std::string echo;
  std::string steps;
};

Read read_keys(std::string_view keys, const LineRules& rules, TextEnd end, bool shown) {
  Read r;
  LineEditor editor(r.text, end, kCap, shown);
  for (const char c : keys) {
    const EditStep step = editor.take_key(static_cast<unsigned char>(c), rules);
    r.steps.push_back(static_cast<char>(step));
    r.echo += editor.take_echo().view();
    FUZZ_CHECK(r.text.size() <= kCap);
    if (step != EditStep::More) break;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return 0;
  const LineRules rules = rules_from(data);
  const TextEnd end = (data[10] & 1) != 0 ? TextEnd::Line : TextEnd::Input;
  const std::string_view keys = fuzz::as_text(data + kHeader, size - kHeader);

  const Read shown = read_keys(keys, rules, end, true);
  const Read hidden = read_keys(keys, rules, end, false);
  FUZZ_CHECK(shown.text.view() == hidden.text.view());
  FUZZ_CHECK(shown.steps == hidden.steps);
  FUZZ_CHECK(hidden.echo.empty());
  if (!rules.echo && !rules.echo_nl) FUZZ_CHECK(shown.echo.empty());

  // No editing key, no translation: the keys as they are, up to the cap.
  LineRules plain;
  plain.echo = true;
  const Read as_typed = read_keys(keys, plain, TextEnd::Input, true);
  const std::string_view expected = keys.substr(0, kCap);
  FUZZ_CHECK(as_typed.text.view() == expected);
  FUZZ_CHECK(as_typed.echo == expected);
  return 0;
}
