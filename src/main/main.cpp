// Entry point of the file-manager server.
int main() { return 0; }
