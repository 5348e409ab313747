#include "ui/home_screen.h"
