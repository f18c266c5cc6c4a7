// Holds the precompiled header that the test programs share; it is never run.
int main() { return 0; }
