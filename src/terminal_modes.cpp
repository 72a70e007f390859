/*
 * Translates mode names into termios bits and c_cc indexes, collects the requested changes in a
 * Modes record and later merges them into a termios. The entry find_mode returns carries the kind
 * by which its caller picks record_flag or record_control. Recording touches no terminal;
 * apply_modes does the merge, and settings the record does not mention keep their values.
 */
#include "terminal_modes.h"

#include <cstring>

namespace kova {
namespace {

static_assert(NCCS <= MAX_CONTROL_CHARS, "every c_cc index must fit the record");
static_assert(sizeof(tcflag_t) == sizeof(std::uint32_t), "flags must fit the record");

// The kind decides how the value is read, so it must match the constant: on x86 Linux IGNBRK,
// OPOST, ISIG and VQUIT are all 1, three of them bits in different words and the last an index.
constexpr ModeName MODES[] = {
    // Input flags.
    {"ignbrk", ModeKind::input, IGNBRK},
    {"brkint", ModeKind::input, BRKINT},
    {"ignpar", ModeKind::input, IGNPAR},
    {"parmrk", ModeKind::input, PARMRK},
    {"inpck", ModeKind::input, INPCK},
    {"istrip", ModeKind::input, ISTRIP},
    {"inlcr", ModeKind::input, INLCR},
    {"igncr", ModeKind::input, IGNCR},
    {"icrnl", ModeKind::input, ICRNL},
    {"ixon", ModeKind::input, IXON},
    {"ixoff", ModeKind::input, IXOFF},
    {"ixany", ModeKind::input, IXANY},
    {"imaxbel", ModeKind::input, IMAXBEL},
    {"iutf8", ModeKind::input, IUTF8},
    // Output flags.
    {"opost", ModeKind::output, OPOST},
    {"onlcr", ModeKind::output, ONLCR},
    {"ocrnl", ModeKind::output, OCRNL},
    {"onocr", ModeKind::output, ONOCR},
    {"onlret", ModeKind::output, ONLRET},
    // Local flags.
    {"isig", ModeKind::local, ISIG},
    {"icanon", ModeKind::local, ICANON},
    {"iexten", ModeKind::local, IEXTEN},
    {"echo", ModeKind::local, ECHO},
    {"echoe", ModeKind::local, ECHOE},
    {"echok", ModeKind::local, ECHOK},
    {"echonl", ModeKind::local, ECHONL},
    {"noflsh", ModeKind::local, NOFLSH},
    {"tostop", ModeKind::local, TOSTOP},
    {"echoctl", ModeKind::local, ECHOCTL},
    {"echoprt", ModeKind::local, ECHOPRT},
    {"echoke", ModeKind::local, ECHOKE},
    // Control characters.
    {"intr", ModeKind::control, VINTR},
    {"quit", ModeKind::control, VQUIT},
    {"erase", ModeKind::control, VERASE},
    {"kill", ModeKind::control, VKILL},
    {"eof", ModeKind::control, VEOF},
    {"eol", ModeKind::control, VEOL},
    {"eol2", ModeKind::control, VEOL2},
    {"start", ModeKind::control, VSTART},
    {"stop", ModeKind::control, VSTOP},
    {"susp", ModeKind::control, VSUSP},
    {"rprnt", ModeKind::control, VREPRINT},
    {"werase", ModeKind::control, VWERASE},
    {"lnext", ModeKind::control, VLNEXT},
    {"discard", ModeKind::control, VDISCARD},
    {"min", ModeKind::control, VMIN},
    {"time", ModeKind::control, VTIME},
};

// The record's slot of each kind of flag.
int flag_slot(ModeKind kind) { return static_cast<int>(kind); }

}  // namespace

const ModeName* find_mode(const char* name) {
  for (const ModeName& mode : MODES)
    if (std::strcmp(mode.name, name) == 0) return &mode;
  return nullptr;
}

void record_flag(Modes& modes, const ModeName& mode, bool on) {
  // Input, output and local give slots 0, 1 and 2 by their order in ModeKind; a control entry
  // would give 3 and must not come here.
  const int slot = flag_slot(mode.kind);
  // A bit is moved between the masks, never left in both, so the last record wins: echo true, then
  // false, leaves ECHO only in clear[2].
  if (on) {
    modes.set[slot] |= mode.value;
    modes.clear[slot] &= ~mode.value;
  } else {
    modes.clear[slot] |= mode.value;
    modes.set[slot] &= ~mode.value;
  }
  modes.given = true;
}

void record_control(Modes& modes, const ModeName& mode, unsigned char value) {
  // The bit marks the index as given, since the value alone cannot: 0 is a legal control
  // character.
  modes.control_given |= std::uint32_t{1} << mode.value;
  modes.control[mode.value] = value;
  modes.given = true;
}

void apply_modes(const Modes& modes, termios& attributes) {
  // This order must match the slots record_flag writes to.
  tcflag_t* flags[3] = {&attributes.c_iflag, &attributes.c_oflag, &attributes.c_lflag};
  // Clears first, then sets: 1010 with clear 0010 and set 0001 becomes 1001.
  for (int slot = 0; slot < 3; ++slot)
    *flags[slot] = (*flags[slot] & ~modes.clear[slot]) | modes.set[slot];
  for (unsigned i = 0; i < NCCS; ++i)
    if ((modes.control_given & (std::uint32_t{1} << i)) != 0) attributes.c_cc[i] = modes.control[i];
}

}  // namespace kova
