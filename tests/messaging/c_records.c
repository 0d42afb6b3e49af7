/* The interface header compiled as C: the default initialisers fill the records. */
#include <string.h>

#include "messaging/mqi.h"

void dockelMqCDefaults(MQMD* md, MQOD* od, MQPMO* pmo, MQGMO* gmo) {
    MQMD mdDefault = {MQMD_DEFAULT};
    MQOD odDefault = {MQOD_DEFAULT};
    MQPMO pmoDefault = {MQPMO_DEFAULT};
    MQGMO gmoDefault = {MQGMO_DEFAULT};
    memcpy(md, &mdDefault, sizeof mdDefault);
    memcpy(od, &odDefault, sizeof odDefault);
    memcpy(pmo, &pmoDefault, sizeof pmoDefault);
    memcpy(gmo, &gmoDefault, sizeof gmoDefault);
}
