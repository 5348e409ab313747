#include "ui/widgets/section_bar.h"
