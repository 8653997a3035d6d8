/* A framework library of the wrong kind: none of the framework's functions or type information,
   and an SPModbus virtual table of one slot instead of the module's 33. */
void* _ZTV8SPModbus[3];
