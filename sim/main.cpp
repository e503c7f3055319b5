// Interim entry point; the bench is being built.
int main() { return 1; }
