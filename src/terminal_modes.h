// The terminal modes a request may set, by stty's names, and their
// application to the new terminal before the program starts.
#pragma once

#include <termios.h>

#include "kova.h"

namespace kova {

/// What a mode name stands for: a flag of c_iflag, c_oflag or c_lflag, or a
/// control character of c_cc.
enum class ModeKind : unsigned char { input, output, local, control };

struct ModeName {
  const char* name;
  ModeKind kind;
  /// The flag's bit, or the control character's index in c_cc.
  tcflag_t value;
};

/// The mode called `name`, or null for a name kova does not know.
[[nodiscard]] const ModeName* find_mode(const char* name);

/// Records a flag as set (`on`) or cleared, over any earlier record of it.
void record_flag(Modes& modes, const ModeName& mode, bool on);

/// Records a control character's value, over any earlier record of it.
void record_control(Modes& modes, const ModeName& mode, unsigned char value);

/// Applies what `modes` records to `attributes`, leaving the rest as it is.
void apply_modes(const Modes& modes, termios& attributes);

}  // namespace kova
