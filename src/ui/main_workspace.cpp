#include "ui/main_workspace.h"
