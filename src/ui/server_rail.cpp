#include "ui/server_rail.h"
