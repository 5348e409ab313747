#include "core/log_levels.h"
