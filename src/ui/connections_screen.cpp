#include "ui/connections_screen.h"
