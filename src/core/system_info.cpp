#include "core/system_info.h"
