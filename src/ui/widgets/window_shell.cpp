#include "ui/widgets/window_shell.h"
