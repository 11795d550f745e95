import os
import sys

# Lets the scripts import their helpers whatever folder pytest is started from.
sys.path.insert(0, os.path.dirname(__file__))
