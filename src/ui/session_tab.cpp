#include "ui/session_tab.h"
