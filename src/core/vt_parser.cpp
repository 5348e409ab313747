#include "core/vt_parser.h"
