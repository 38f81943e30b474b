// Uses the master and a child, as the README's example does, but links no
// backend, or two: either must fail to link, naming the backend marker
// (morlix/platform/d2xx.h) first.
#include "morlix/master/morlix.h"

int main() {
    ControlModule child;
    Morlix master;
    if (!master.Open(CM_MASTER_ID)) return 1;
    return child.Open(&master, 2, 5) && child.Reset() ? 0 : 1;
}
