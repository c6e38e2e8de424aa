// Sleeps for the seconds given as the first argument (300 without one).
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char* argv[])
{
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
