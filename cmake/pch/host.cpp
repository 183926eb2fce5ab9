// Carries the precompiled header that the libraries of the tree reuse.
int deck_pch_host_anchor() { return 0; }
