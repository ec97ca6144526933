// Design-time unit: filled in by the design-time work.
#pragma once
#include "uKepComport.h"
