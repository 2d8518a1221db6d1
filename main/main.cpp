// Placeholder until the demonstration program lands.
int main() { return 0; }
