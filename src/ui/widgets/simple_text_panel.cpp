#include "ui/widgets/simple_text_panel.h"
