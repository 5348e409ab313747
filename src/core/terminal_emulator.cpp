#include "core/terminal_emulator.h"
