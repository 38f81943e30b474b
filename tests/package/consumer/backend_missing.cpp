// Uses the master but links no backend, or two: either must fail to link, with
// the backend marker in the message (morlix/platform/d2xx.h).
#include "morlix/master/morlix.h"

int main() {
    Morlix master;
    return master.Open(CM_MASTER_ID) ? 0 : 1;
}
