#include "app/root_window.h"
