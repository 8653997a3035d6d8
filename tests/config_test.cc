#include "tests/fake_host.h"
