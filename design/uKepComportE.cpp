#include "uKepComportE.h"
