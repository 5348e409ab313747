#include "ui/language_picker.h"
