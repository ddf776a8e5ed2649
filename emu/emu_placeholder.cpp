// Host-side helpers of the emulated platform.
