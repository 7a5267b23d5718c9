// placeholder until the first fake lands
