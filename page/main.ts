// The debug log comes first: its start-up lines are the first the page writes.
import './DebugService';
import './services/ApiService';
import './services/CryptoService';
import './services/StorageService';
import './services/BlueskyService';
import './services/OllamaService';
import './services/BatchOperationService';
import { createApp } from 'vue';
import App from './App.vue';
import { router } from './router';
import { initializeApp, setViewportMeta, setupPlatformListeners, whenDocumentParsed } from './startup';
import './style.css';

const app = createApp(App);

app.config.errorHandler = (error, _instance, info) => {
  console.error('Vue Error:', error, info);
};

app.use(router);
setViewportMeta();
app.mount('#app');

whenDocumentParsed(() => {
  setupPlatformListeners();
  void initializeApp();
});
