// A small Windows program that the build signs in several ways for the
// program signature suite (cmake/make-signed-samples.sh).
int main() { return 0; }
