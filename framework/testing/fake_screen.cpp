#include "testing/fake_screen.h"
