// Entry point of the installer (placeholder until start-up lands).
int main() { return 0; }
