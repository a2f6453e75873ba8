// The program entry of the delivery agent.
int OutbearerMain(int argc, char** argv);

int main(int argc, char** argv) {
    return OutbearerMain(argc, argv);
}
