// Carries the precompiled header that the unoptimised tools and tests reuse.
int main() { return 0; }
