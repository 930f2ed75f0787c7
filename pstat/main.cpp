// Work in progress: the process lister.
int main() { return 0; }
